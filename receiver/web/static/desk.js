// Draws the overview's charts from the data each canvas carries; the tables beside them
// hold the same figures for a browser without scripts.
(function () {
  'use strict';
  var colours = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f',
                 '#bcbd22', '#17becf', '#393b79', '#637939'];
  function draw(canvas) {
    var plan = JSON.parse(canvas.dataset.chart);
    plan.datasets.forEach(function (d, i) {
      var c = colours[i % colours.length];
      d.borderColor = c;
      d.backgroundColor = plan.type === 'bar' ? c + '99' : c;
      d.spanGaps = true;
      d.pointRadius = 2;
    });
    new Chart(canvas, {
      type: plan.type,
      data: { labels: plan.labels, datasets: plan.datasets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: { legend: { display: plan.type !== 'bar', position: 'bottom',
                             labels: { boxWidth: 12, font: { size: 11 } } } },
        scales: { y: { beginAtZero: true, title: { display: !!plan.unit, text: plan.unit || '' } } }
      }
    });
  }
  document.addEventListener('DOMContentLoaded', function () {
    if (typeof Chart === 'undefined') return;
    Array.prototype.forEach.call(document.querySelectorAll('canvas[data-chart]'), draw);
  });
})();
